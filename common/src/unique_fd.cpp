#include "unique_fd.h"

#include <unistd.h>

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}
