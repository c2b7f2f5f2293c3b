// The compiled parts of Boost.JSON and Boost.URL, built once into this binary
// so that it needs no extra shared libraries at run time.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
