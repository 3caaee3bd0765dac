#include "uuid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

boost::uuids::uuid new_uuid_v4() {
    // The generator is not safe to share between threads.
    thread_local boost::uuids::random_generator generator;
    return generator();
}

std::string uuid_text(const boost::uuids::uuid& id) { return boost::uuids::to_string(id); }
