#pragma once
// The peer of a kept HTTP client: libcurl in this process with one easy
// handle kept across requests (its connection and TLS session with it),
// reading as the curl command line does (100 KiB buffer) and writing each
// piece it gets straight to the file. The same trust bundle as the agent's.
#include <curl/curl.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace QvBench {

class CKeptCurl {
public:
    explicit CKeptCurl(const std::string& caFile) : m_handle(curl_easy_init())
    {
        curl_easy_setopt(m_handle, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(m_handle, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(m_handle, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(m_handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_handle, CURLOPT_BUFFERSIZE, 100L * 1024);
        curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, &Write);
    }
    ~CKeptCurl() { curl_easy_cleanup(m_handle); }
    CKeptCurl(const CKeptCurl&) = delete;
    CKeptCurl& operator=(const CKeptCurl&) = delete;

    // Into memory, thrown away; true on a 2xx answer.
    bool Get(const std::string& url)
    {
        int fd = -1;
        return Perform(url, fd);
    }

    // Into `file`, as curl -o writes it: unflushed (the caller syncs).
    bool Fetch(const std::string& url, const std::string& file)
    {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const bool ok = fd >= 0 && Perform(url, fd);
        return ::close(fd) == 0 && ok;
    }

    // As a client that flushes each file before it is taken as there: a
    // temporary file synced, renamed over `file`, then its folder synced.
    bool FetchDurably(const std::string& url, const std::string& file)
    {
        const std::string temp = file + ".part";
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool ok = fd >= 0 && Perform(url, fd) && ::fsync(fd) == 0;
        ok = ::close(fd) == 0 && ok && ::rename(temp.c_str(), file.c_str()) == 0;
        const std::string folder = file.substr(0, file.rfind('/'));
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ok = ok && dir >= 0 && ::fsync(dir) == 0;
        if (dir >= 0)
            ::close(dir);
        return ok;
    }

private:
    bool Perform(const std::string& url, int& fd)
    {
        curl_easy_setopt(m_handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, &fd);
        return curl_easy_perform(m_handle) == CURLE_OK;
    }
    static size_t Write(char* data, size_t size, size_t count, void* fdp)
    {
        const int fd = *static_cast<int*>(fdp);
        const size_t n = size * count;
        if (fd < 0)
            return n;
        for (size_t done = 0; done < n;) {
            const ssize_t w = ::write(fd, data + done, n - done);
            if (w <= 0)
                return 0;
            done += static_cast<size_t>(w);
        }
        return n;
    }

    CURL* m_handle;
};

} // namespace QvBench
