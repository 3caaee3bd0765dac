/*
 * Makes random UUIDs with one generator per thread, writes them as text, and checks text against
 * that form character by character.
 */
#include "os/uuid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

boost::uuids::uuid new_uuid_v4() {
    // The generator is not safe to share between threads.
    thread_local boost::uuids::random_generator generator;
    return generator();
}

std::string uuid_text(const boost::uuids::uuid& id) { return boost::uuids::to_string(id); }

bool is_uuid_text(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        // The hyphens split the text 8-4-4-4-12; every other place takes any lower-case hex digit,
        // so the version is not looked at.
        const bool hyphen_place = at == 8 || at == 13 || at == 18 || at == 23;
        if (hyphen_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}
