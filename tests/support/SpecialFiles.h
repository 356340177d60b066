#pragma once
// Names in a folder that a read of a "file" must neither block on nor open:
// a FIFO with no writer, a UNIX socket, a character device (the null
// device, made with mknod when the tests run as root), a link to the FIFO.
// Returns() runs a call under a watchdog: a call stuck on the FIFO fails
// its test instead of hanging the run, and is released afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace QvTest {

class CSpecialFiles {
public:
    struct SRow {
        std::string what;
        std::string name; // in the folder
        std::string path;
    };

    explicit CSpecialFiles(const std::string& folder) : m_fifo(folder + "/fifo")
    {
        if (::mkfifo(m_fifo.c_str(), 0666) == 0)
            m_rows.push_back({"a FIFO with no writer", "fifo", m_fifo});
        else
            ADD_FAILURE() << "mkfifo " << m_fifo;
        const std::string sock = folder + "/sock";
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sock.size() < sizeof addr.sun_path && s >= 0) {
            sock.copy(addr.sun_path, sock.size());
            if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
                m_rows.push_back({"a UNIX socket", "sock", sock});
        }
        if (s >= 0)
            ::close(s);
        // Only root may make a device node; without one the row is left out.
        const std::string dev = folder + "/null";
        if (::geteuid() == 0 && ::mknod(dev.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
            m_rows.push_back({"a character device", "null", dev});
        const std::string link = folder + "/tofifo";
        if (::symlink(m_fifo.c_str(), link.c_str()) == 0)
            m_rows.push_back({"a link to a FIFO", "tofifo", link});
    }

    const std::vector<SRow>& Rows() const { return m_rows; }

    // False when `call` has not returned within 10 s; the FIFO is then
    // opened for writing so that the call ends and its thread is joined.
    bool Returns(const std::function<void()>& call) const
    {
        std::promise<void> done;
        std::future<void> finished = done.get_future();
        std::thread worker([&] {
            call();
            done.set_value();
        });
        const bool returned = finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        while (finished.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            const int fd = ::open(m_fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        }
        worker.join();
        return returned;
    }

private:
    std::string m_fifo;
    std::vector<SRow> m_rows;
};

} // namespace QvTest
