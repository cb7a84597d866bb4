// A child program for the process tests; it does what its first argument says:
//   echo ARG...    prints each argument as <length>:<bytes>, with nothing in between
//   exit CODE      prints "to out" and "to err" on the two streams and exits with CODE
//   flood BYTES    writes BYTES bytes to each stream, alternating in 4 KiB pieces
//   wait FILE      waits until FILE exists (two minutes at most)
//   stdin          prints "stdin:" and the number of bytes standard input held
//   relay          writes back each byte of standard input as it comes, until its end
//   signal         ends itself with SIGTERM
//   hang FILE      runs "late FILE" (this program again) through the shell and waits for it
//   late FILE      creates FILE after 1.5 seconds
// It writes no line ends, so text-mode streams on Windows leave its output unchanged.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "file_ops.h"

int main(int argc, char** argv) {
    if (argc < 2) return 100;
    const std::string_view mode = argv[1];
    if (mode == "echo") {
        for (int i = 2; i < argc; ++i) {
            const std::string_view arg = argv[i];
            std::printf("%zu:", arg.size());
            std::fwrite(arg.data(), 1, arg.size(), stdout);
        }
        return 0;
    }
    if (mode == "stdin") {
        std::size_t count = 0;
        while (std::fgetc(stdin) != EOF) ++count;
        std::printf("stdin:%zu", count);
        return 0;
    }
    if (mode == "relay") {
        for (int c; (c = std::fgetc(stdin)) != EOF;) {
            std::fputc(c, stdout);
            std::fflush(stdout);
        }
        return 0;
    }
    if (mode == "signal") {
        std::raise(SIGTERM);
        return 103;
    }
    if (argc < 3) return 101;
    if (mode == "hang") {
        // Through the shell, as a script would start a program: no group or job of its own.
        const std::string late = std::string(argv[0]) + " late " + argv[2];
        return std::system(late.c_str()) == 0 ? 0 : 104;
    }
    if (mode == "late") {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        vorn::append_to_file(argv[2], "");
        return 0;
    }
    if (mode == "wait") {
        for (int i = 0; i < 6000 && !std::filesystem::exists(argv[2]); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }
    const long number = std::strtol(argv[2], nullptr, 10);
    if (mode == "exit") {
        std::fputs("to out", stdout);
        std::fputs("to err", stderr);
        return static_cast<int>(number);
    }
    if (mode == "flood") {
        const std::string out_piece(4096, 'o'), err_piece(4096, 'e');
        for (long left = number; left > 0; left -= 4096) {
            const std::size_t size = static_cast<std::size_t>(left < 4096 ? left : 4096);
            std::fwrite(out_piece.data(), 1, size, stdout);
            std::fflush(stdout);
            std::fwrite(err_piece.data(), 1, size, stderr);
        }
        return 0;
    }
    return 102;
}
