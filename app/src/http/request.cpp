/*
 * Looks up request headers and cuts a request target into path and query, both as views into the
 * caller's text.
 */
#include "http/request.h"

#include <algorithm>

#include "text.h"

namespace http {
std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& field : headers) {
        if (ascii_iequals(field.name, name)) return field.value;
    }
    return std::nullopt;
}

std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
    if (!target.starts_with('/')) {
        // Absolute form ("http://host/path?query"): the path starts after the authority.
        const auto scheme_end = target.find("://");
        // A target such as "*" has neither form and comes back whole as the path.
        if (scheme_end == std::string_view::npos) return {target, {}};
        const auto path_start = target.find_first_of("/?", scheme_end + 3);
        if (path_start == std::string_view::npos) return {"/", {}};
        if (target[path_start] == '?') return {"/", target.substr(path_start + 1)};
        target.remove_prefix(path_start);
    }
    const auto question = target.find('?');
    if (question == std::string_view::npos) return {target, {}};
    return {target.substr(0, question), target.substr(question + 1)};
}

}  // namespace http
