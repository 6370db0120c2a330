#pragma once
// The session factory the program connects with.

#include "proxy/client.h"

namespace ovry::cli {

proxy::SessionFactory sessionFactory();

}  // namespace ovry::cli
