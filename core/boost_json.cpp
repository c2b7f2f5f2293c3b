// The compiled part of Boost.JSON, built once into this binary so that it
// needs no extra shared library at run time.
#include <boost/json/src.hpp>
