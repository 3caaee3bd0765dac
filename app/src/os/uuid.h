#pragma once

#include <boost/uuid/uuid.hpp>
#include <string>
#include <string_view>

/// A random version-4 UUID.
boost::uuids::uuid new_uuid_v4();
/// Hyphenated lower-case text of a UUID (36 characters).
std::string uuid_text(const boost::uuids::uuid& id);
/// Whether `text` is a UUID as `uuid_text` writes it.
bool is_uuid_text(std::string_view text);
