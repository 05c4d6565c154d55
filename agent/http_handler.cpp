#include "http_handler.hpp"
void startHTTPServer() {}
