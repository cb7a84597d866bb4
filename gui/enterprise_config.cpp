/*
 * Converts between the bytes of the enterprise file and the two lists the console edits. Reading
 * parses the bytes and takes out paths and endpoints, skipping what does not fit; writing builds a
 * new object from the lists and derives the process names from the paths, so names found in a file
 * are never read back. An endpoint typed by hand goes through a stricter test than one read from
 * the file.
 */
#include "enterprise_config.h"

#include <set>

namespace vorn {
namespace {

// Members absent or not lists, and elements that are not texts, contribute nothing.
QStringList _texts(const Json& object, const char* member) {
    QStringList out;
    const auto it = object.find(member);
    if (it == object.end() || !it->is_array()) return out;
    for (const Json& element : *it) {
        if (element.is_string()) out << QString::fromStdString(element.get<std::string>());
    }
    return out;
}

// Sorted by code point and free of duplicates: UTF-8 byte order is code point order.
Json _sorted_unique(const std::set<std::string>& values) {
    Json list = Json::array();
    for (const std::string& value : values) list.push_back(value);
    return list;
}

}  // namespace

EnterpriseLists read_enterprise_lists(const std::string& bytes) {
    EnterpriseLists lists;
    const std::optional<Json> parsed = parse_json(bytes);
    if (!parsed || !parsed->is_object()) return lists;
    for (const QString& path : _texts(*parsed, "executable_paths")) {
        const QString trimmed = path.trimmed();
        if (!trimmed.isEmpty()) lists.executable_paths << trimmed;
    }
    for (const QString& endpoint : _texts(*parsed, "api_endpoints")) {
        // Only trimmed and lower-cased: a scheme or a path in the file stays in the entry, unlike
        // in check_endpoint.
        const QString cleaned = endpoint.trimmed().toLower();
        if (!cleaned.isEmpty()) lists.api_endpoints << cleaned;
    }
    return lists;
}

bool enterprise_file_is_object(const std::string& bytes) {
    const std::optional<Json> parsed = parse_json(bytes);
    return parsed && parsed->is_object();
}

EndpointCheck check_endpoint(const QString& typed) {
    QString text = typed.trimmed().toLower();
    text.remove(QStringLiteral("https://"));
    text.remove(QStringLiteral("http://"));
    const qsizetype slash = text.indexOf(QLatin1Char('/'));
    if (slash >= 0) text.truncate(slash);
    if (text.isEmpty()) return {EndpointCheck::Kind::EMPTY, {}};
    if (text.contains(QLatin1Char(' ')) || !text.contains(QLatin1Char('.'))) {
        return {EndpointCheck::Kind::INVALID, {}};
    }
    return {EndpointCheck::Kind::VALID, text};
}

QString process_name_for(const QString& path) {
    QString name = path.trimmed();
    if (name.isEmpty()) return {};
    // A drive's colon ends the drive part, as a separator ends a folder.
    if (name.size() >= 2 && name[1] == QLatin1Char(':') && name[0].isLetter()) name.remove(0, 2);
    // lastIndexOf gives -1 for a separator that does not occur, so the maximum is the last one of
    // either kind. A path that ends in a separator leaves an empty name.
    const qsizetype separator =
        std::max(name.lastIndexOf(QLatin1Char('\\')), name.lastIndexOf(QLatin1Char('/')));
    if (separator >= 0) name.remove(0, separator + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Only the last suffix goes, and a dot at either end does not start one: C:\Apps\Tool.v2.exe
    // gives tool.v2, while .exe stays whole.
    if (dot > 0 && dot < name.size() - 1) name.truncate(dot);
    return name.toLower();
}

std::string enterprise_file_text(const QStringList& executable_paths,
                                 const QStringList& api_endpoints) {
    // The sets make the text independent of list order and repeats: two folders that each hold a
    // tool.exe give two paths but one process name.
    std::set<std::string> names;
    std::set<std::string> paths;
    std::set<std::string> endpoints;
    for (const QString& path : executable_paths) {
        paths.insert(path.toStdString());
        const QString name = process_name_for(path);
        if (!name.isEmpty()) names.insert(name.toStdString());
    }
    for (const QString& endpoint : api_endpoints) {
        const QString cleaned = endpoint.trimmed().toLower();
        if (!cleaned.isEmpty()) endpoints.insert(cleaned.toStdString());
    }
    Json config = Json::object();
    config["version"] = 1;
    config["process_names"] = _sorted_unique(names);
    config["executable_paths"] = _sorted_unique(paths);
    config["api_endpoints"] = _sorted_unique(endpoints);
    return to_indented(config);
}

}  // namespace vorn
