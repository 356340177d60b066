#include "platform/text/WinError.h"

#include <cerrno>

namespace Platform {

uint32_t ErrnoToWin32(int err)
{
    switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_DIRECTORY;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENOSYS: return ERROR_CALL_NOT_IMPLEMENTED;
    case ERANGE: return ERROR_INSUFFICIENT_BUFFER;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY:
    case EAGAIN: return ERROR_BUSY;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    case EIO: return ERROR_IO_DEVICE;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    default: return ERROR_INVALID_FUNCTION;
    }
}

std::wstring Win32ErrorText(uint32_t code)
{
    switch (code) {
    case ERROR_SUCCESS: return L"The operation completed successfully.\r\n";
    case ERROR_INVALID_FUNCTION: return L"Incorrect function.\r\n";
    case ERROR_FILE_NOT_FOUND: return L"The system cannot find the file specified.\r\n";
    case ERROR_PATH_NOT_FOUND: return L"The system cannot find the path specified.\r\n";
    case ERROR_TOO_MANY_OPEN_FILES: return L"The system cannot open the file.\r\n";
    case ERROR_ACCESS_DENIED: return L"Access is denied.\r\n";
    case ERROR_INVALID_HANDLE: return L"The handle is invalid.\r\n";
    case ERROR_NOT_ENOUGH_MEMORY: return L"Not enough memory resources are available to process this command.\r\n";
    case ERROR_INVALID_DATA: return L"The data is invalid.\r\n";
    case ERROR_NOT_SAME_DEVICE: return L"The system cannot move the file to a different disk drive.\r\n";
    case ERROR_WRITE_PROTECT: return L"The media is write protected.\r\n";
    case ERROR_SHARING_VIOLATION: return L"The process cannot access the file because it is being used by another process.\r\n";
    case ERROR_NOT_SUPPORTED: return L"The request is not supported.\r\n";
    case ERROR_INVALID_PARAMETER: return L"The parameter is incorrect.\r\n";
    case ERROR_DISK_FULL: return L"There is not enough space on the disk.\r\n";
    case ERROR_CALL_NOT_IMPLEMENTED: return L"This function is not supported on this system.\r\n";
    case ERROR_INSUFFICIENT_BUFFER: return L"The data area passed to a system call is too small.\r\n";
    case ERROR_DIR_NOT_EMPTY: return L"The directory is not empty.\r\n";
    case ERROR_BUSY: return L"The requested resource is in use.\r\n";
    case ERROR_ALREADY_EXISTS: return L"Cannot create a file when that file already exists.\r\n";
    case ERROR_FILENAME_EXCED_RANGE: return L"The filename or extension is too long.\r\n";
    case ERROR_FILE_TOO_LARGE: return L"The file size exceeds the limit allowed and cannot be saved.\r\n";
    case ERROR_MORE_DATA: return L"More data is available.\r\n";
    case WAIT_TIMEOUT: return L"The wait operation timed out.\r\n";
    case ERROR_NO_MORE_ITEMS: return L"No more data is available.\r\n";
    case ERROR_DIRECTORY: return L"The directory name is invalid.\r\n";
    case ERROR_NOT_OWNER: return L"Attempt to release mutex not owned by caller.\r\n";
    case ERROR_TOO_MANY_POSTS: return L"Too many posts were made to a semaphore.\r\n";
    case ERROR_OPERATION_ABORTED: return L"The I/O operation has been aborted because of either a thread exit or an application request.\r\n";
    case ERROR_BAD_EXE_FORMAT: return L"The file is not a valid application.\r\n";
    case ERROR_NO_TOKEN: return L"An attempt was made to reference a token that does not exist.\r\n";
    case ERROR_BADDB: return L"The configuration registry database is corrupt.\r\n";
    case ERROR_BADKEY: return L"The configuration registry key is invalid.\r\n";
    case ERROR_KEY_DELETED: return L"Illegal operation attempted on a registry key that has been marked for deletion.\r\n";
    case ERROR_IO_DEVICE: return L"The request could not be performed because of an I/O device error.\r\n";
    case ERROR_NOT_FOUND: return L"Element not found.\r\n";
    case ERROR_CANCELLED: return L"The operation was canceled by the user.\r\n";
    case ERROR_INTERNAL_ERROR: return L"An internal error occurred.\r\n";
    case ERROR_TIMEOUT: return L"This operation returned because the timeout period expired.\r\n";
    case ERROR_CANT_RESOLVE_FILENAME: return L"The name of the file cannot be resolved by the system.\r\n";
    default: return std::wstring();
    }
}

} // namespace Platform
