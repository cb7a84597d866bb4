/*
 * Supplies the simulation's system services with POSIX calls: flock for the state lock, rename for
 * file replacement, stdio for bytes. Each StateLock opens the file anew, and because flock belongs
 * to that opening and not to the process, two locks in one process exclude each other too. A
 * failed lock or replacement throws SimError with the strerror text.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "oem_output.h"
#include "sim_platform.h"
#include "sim_state.h"

namespace vorn::sim {
namespace {

SimError _posix_error(const std::string& context, int error) {
    return SimError(context + ": " + std::strerror(error));
}

}  // namespace

StateLock::StateLock(const std::filesystem::path& lock_file) {
    // O_CLOEXEC keeps the descriptor out of programs started by exec; an inherited copy would hold
    // the lock after this object is gone.
    int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw _posix_error("cannot open " + lock_file.string(), errno);
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        // Saved first because close may change errno.
        int error = errno;
        ::close(fd);
        throw _posix_error("cannot lock " + lock_file.string(), error);
    }
    handle_ = fd;
}

StateLock::~StateLock() {
    // Closing the descriptor releases the flock.
    ::close(static_cast<int>(handle_));
}

void replace_file(const std::filesystem::path& source, const std::filesystem::path& target) {
    if (std::rename(source.c_str(), target.c_str()) != 0) {
        throw _posix_error("cannot replace " + target.string(), errno);
    }
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    // With an argc of 0 both ends are argv, which gives an empty list.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::string to_console_code_page(std::string_view utf8) { return to_oem_850(utf8); }

void write_bytes(std::FILE* stream, std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

bool read_bytes(std::FILE* stream, std::string& bytes, std::size_t count) {
    bytes.resize(count);
    return std::fread(bytes.data(), 1, count, stream) == count;
}

long current_pid() { return static_cast<long>(::getpid()); }

}  // namespace vorn::sim
