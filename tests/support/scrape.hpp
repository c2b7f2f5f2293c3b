#pragma once

#include <map>
#include <set>
#include <string>

#include "tests/support/floors.hpp"

// A scrape read back: each series ("name{labels}" as written) to its value,
// and each family's HELP and TYPE.
struct Scrape {
    std::map<std::string, double> series;
    std::map<std::string, std::string> help, type;
    std::set<std::string> families_with_samples;

    bool has(const std::string& series_name) const { return series.count(series_name) > 0; }
    double at(const std::string& series_name) const;  // throws std::out_of_range when absent
};

// Reads a /metrics text.
Scrape read_scrape(const std::string& text);
