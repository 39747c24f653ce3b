// Boost.JSON compiled into one library of the project's own, so that tessel-get (which links the
// C++ runtime in), the browser's host and the fuzz build need no shared libboost_json.
#include <boost/json/src.hpp>
