// The compiled part of Boost.URL, built once into this binary so that it
// needs no extra shared library at run time.
#include <boost/url/src.hpp>
