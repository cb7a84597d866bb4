// A child program for process and runner tests. Its last argument is a list of commands, run in
// order and separated by blanks:
//   args       print every argument, each followed by a NUL byte
//   out HEX    write these bytes to stdout        err HEX    the same to stderr
//   flood N    write N bytes: half to stderr, all N to stdout, the other half to stderr
//   stdin      print "stdin:" and the number of bytes read from standard input
//   exit N     exit with code N                   kill       end by the signal SIGTERM
// Installed under the name powershell.exe in a test's folder, it stands in for PowerShell
// misbehaving in ways the simulated machine does not. The runner's output-encoding prefix before
// the commands is skipped.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "runner.h"

namespace {

void _write(std::FILE* stream, const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

std::string _unhex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

void _flood(std::FILE* stream, std::size_t count, char fill) {
    std::string chunk(65536, fill);
    while (count > 0) {
        std::size_t n = std::min(count, chunk.size());
        std::fwrite(chunk.data(), 1, n, stream);
        count -= n;
    }
    std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 100;
    const std::string_view script = argv[argc - 1];
    std::istringstream commands{std::string(script)};
    std::string command;
    while (commands >> command) {
        if (command == "args") {
            for (int i = 1; i < argc; ++i) _write(stdout, std::string(argv[i]) + '\0');
        } else if (command == "out" || command == "err") {
            std::string hex;
            commands >> hex;
            _write(command == "out" ? stdout : stderr, _unhex(hex));
        } else if (command == "flood") {
            std::size_t count = 0;
            commands >> count;
            _flood(stderr, count / 2, 'e');
            _flood(stdout, count, 'o');
            _flood(stderr, count - count / 2, 'e');
        } else if (command == "stdin") {
            std::size_t total = 0;
            while (std::cin.get() != std::char_traits<char>::eof()) ++total;
            _write(stdout, "stdin:" + std::to_string(total));
        } else if (command == "exit") {
            int code = 0;
            commands >> code;
            return code;
        } else if (command == "kill") {
            std::raise(SIGTERM);
        } else {
            return 101;
        }
    }
    return 0;
}
