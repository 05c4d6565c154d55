#include "rest_api.hpp"
MaybeError sendToRESTAPIForm(const FormData&) { return Error{"not built yet"}; }
std::string encodeForm(const FormData&) { return {}; }
