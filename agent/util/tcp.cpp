#include "util/tcp.hpp"
