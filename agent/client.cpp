#include "client.hpp"
Error runClient() { return Error{"not built yet"}; }
Error handleConnection(Fd&) { return Error{"not built yet"}; }
