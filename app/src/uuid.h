#pragma once

#include <boost/uuid/uuid.hpp>
#include <string>

/// A random version-4 UUID.
boost::uuids::uuid new_uuid_v4();
/// Hyphenated lower-case text of a UUID (36 characters).
std::string uuid_text(const boost::uuids::uuid& id);
