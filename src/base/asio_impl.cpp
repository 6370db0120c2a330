// The one translation unit that compiles Asio and Beast (they are built as
// separately compiled libraries to keep every other file's build short).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
