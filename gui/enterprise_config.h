#pragma once
// The enterprise configuration as the console reads and writes it: what the two lists show when
// a file is loaded, how a typed endpoint is tested and normalised, how process names are
// derived from executable paths, and the exact text a save writes. Pure; any thread.

#include <QString>
#include <QStringList>
#include <string>

#include "json_text.h"

namespace vorn {

struct EnterpriseLists {
    QStringList executable_paths;
    QStringList api_endpoints;
};

// The entries shown for a file's bytes: paths trimmed, endpoints trimmed and lower-cased, empty
// ones dropped, duplicates kept, in file order. Bytes that are not a JSON object (a leading
// byte-order mark included) give empty lists; so do members that are not lists and elements that
// are not texts.
EnterpriseLists read_enterprise_lists(const std::string& bytes);

// Whether the bytes are a JSON object; anything else in the file is damage.
bool enterprise_file_is_object(const std::string& bytes);

struct EndpointCheck {
    enum class Kind { EMPTY, INVALID, VALID };
    Kind kind;
    QString endpoint;  // the normalised endpoint when VALID
};

// Trims and lower-cases the typed text, removes every "https://" and then every "http://", and
// keeps what stands before the first "/". Empty results are EMPTY; results with a space or
// without a dot are INVALID.
EndpointCheck check_endpoint(const QString& typed);

// The lower-case file-name stem of an executable path; empty when the path yields none.
QString process_name_for(const QString& path);

// The whole file text written by a save: indented JSON, CR LF, ASCII.
std::string enterprise_file_text(const QStringList& executable_paths,
                                 const QStringList& api_endpoints);

}  // namespace vorn
