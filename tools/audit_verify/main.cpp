#include <cstdio>
#include <exception>
#include <limits>
#include <string>

#include "audit_verify.h"
#include "data_dir.h"
#include "file_ops.h"

namespace {

constexpr const char* USAGE =
    "usage: vorn-audit-verify [DATA_DIR | KEY_FILE TRAIL_FILE]\n"
    "Checks every record of the audit trail against the audit key. Without arguments it reads\n"
    "key.bin and audit.jsonl from the service's data directory.\n"
    "Exit status: 0 every line verifies, 1 some line fails, 2 the files cannot be read.\n";

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path key_path;
    std::filesystem::path trail_path;
    if (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (argc <= 2) {
        const std::filesystem::path folder =
            argc == 2 ? std::filesystem::path(argv[1]) : vorn::data_directory();
        key_path = folder / "key.bin";
        trail_path = folder / "audit.jsonl";
    } else if (argc == 3) {
        key_path = argv[1];
        trail_path = argv[2];
    } else {
        std::fputs(USAGE, stderr);
        return 2;
    }
    try {
        const std::string key = vorn::read_file(key_path);
        // The trail only grows; unlike the service's own files it has no size that means damage.
        const std::string trail =
            vorn::read_file(trail_path, std::numeric_limits<std::size_t>::max());
        const auto report = vorn::audit_verify::verify(key, trail);
        std::fputs(vorn::audit_verify::format(report).c_str(), stdout);
        return report.failures.empty() ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vorn-audit-verify: %s\n", error.what());
        return 2;
    }
}
