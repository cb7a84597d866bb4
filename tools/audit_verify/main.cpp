#include <cstdio>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "audit_files.h"
#include "audit_verify.h"
#include "data_dir.h"
#include "file_ops.h"

namespace {

constexpr const char* USAGE =
    "usage: vorn-audit-verify [--json] [DATA_DIR | KEY_FILE TRAIL_FILE]\n"
    "Checks every record of the audit trail against the audit key, and the chain of the records\n"
    "against the sealed head audit.head beside the trail, and the rotated files audit.NNNNNN.jsonl\n"
    "beside it from the oldest on. Without arguments it reads key.bin, audit.head and audit.jsonl\n"
    "from the service's data directory. --json prints the report as one JSON object.\n"
    "Exit status: 0 every line verifies and no record is missing, 1 some line fails or the trail\n"
    "is not the one the head seals, 2 the files cannot be read.\n";

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 1 && (arguments[0] == "-h" || arguments[0] == "--help")) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    const bool json = !arguments.empty() && arguments[0] == "--json";
    if (json) arguments.erase(arguments.begin());
    std::filesystem::path key_path;
    std::filesystem::path trail_path;
    if (arguments.size() <= 1) {
        const std::filesystem::path folder =
            arguments.size() == 1 ? std::filesystem::path(arguments[0]) : vorn::data_directory();
        key_path = folder / "key.bin";
        trail_path = folder / "audit.jsonl";
    } else if (arguments.size() == 2) {
        key_path = arguments[0];
        trail_path = arguments[1];
    } else {
        std::fputs(USAGE, stderr);
        return 2;
    }
    const std::filesystem::path head_path = trail_path.parent_path() / "audit.head";
    try {
        // The head before the trail: a record the service appends meanwhile is then one the head
        // does not seal yet, never a record the head seals and the trail lacks.
        std::optional<std::string> head;
        if (std::error_code unknown; std::filesystem::symlink_status(head_path, unknown).type() !=
                                     std::filesystem::file_type::not_found) {
            head = vorn::read_file(head_path);
        }
        const std::string key = vorn::read_file(key_path);
        // The files of a rotated trail, oldest first, before the trail: one that rotation makes
        // meanwhile then shows as a file the trail does not follow on from, never as lost.
        std::vector<vorn::audit_verify::TrailFile> rotated;
        for (const auto& file : vorn::rotated_files(trail_path.parent_path())) {
            rotated.push_back({file.path.filename().string(),
                               vorn::read_file(file.path, std::numeric_limits<std::size_t>::max())});
        }
        // The trail only grows; unlike the service's own files it has no size that means damage.
        const std::string trail =
            vorn::read_file(trail_path, std::numeric_limits<std::size_t>::max());
        const auto report = vorn::audit_verify::verify(key, rotated, trail, head);
        const std::string text = json ? vorn::audit_verify::format_json(report) : vorn::audit_verify::format(report);
        std::fputs(text.c_str(), stdout);
        return report.ok() ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vorn-audit-verify: %s\n", error.what());
        return 2;
    }
}
