#pragma once

#include <sys/stat.h>
#include <unistd.h>

namespace stallwick::rdp_module {

// The dup() of the link's socket that FreeRDP is given. FreeRDP closes it
// with its transport, but not on every early failure; whatever it left open
// is closed here, after FreeRDP is gone. The socket's inode tells a
// descriptor that is still ours from a number another thread got since.
class AdoptedSocket {
public:
    explicit AdoptedSocket(int fd)
        : m_fd(fd)
    {
        struct stat info { };
        if (m_fd >= 0 && ::fstat(m_fd, &info) == 0)
            m_inode = info.st_ino;
    }
    AdoptedSocket(const AdoptedSocket&) = delete;
    AdoptedSocket& operator=(const AdoptedSocket&) = delete;
    ~AdoptedSocket()
    {
        struct stat info { };
        if (m_fd >= 0 && ::fstat(m_fd, &info) == 0 && info.st_ino == m_inode)
            ::close(m_fd);
    }
    int fd() const { return m_fd; }

private:
    int m_fd;
    ino_t m_inode = 0;
};

} // namespace stallwick::rdp_module
