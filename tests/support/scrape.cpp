/*
 * Turns metrics text into maps, line by line: HELP and TYPE lines by family name, sample lines by
 * the series as written.
 */
#include "tests/support/scrape.hpp"

#include <sstream>
#include <stdexcept>

#include "tests/support/floors.hpp"

double Scrape::at(const std::string& series_name) const {
    auto it = series.find(series_name);
    if (it == series.end()) throw std::out_of_range("no series " + series_name);
    return it->second;
}

Scrape read_scrape(const std::string& text) {
    Scrape scrape;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
            // The name starts after the 7 characters of the prefix: "# TYPE up gauge" stores
            // "gauge" under "up".
            auto name_end = line.find(' ', 7);
            auto& to = line[2] == 'H' ? scrape.help : scrape.type;
            to[line.substr(7, name_end - 7)] = line.substr(name_end + 1);
            continue;
        }
        // Label values may hold spaces, so the value is what follows the last one.
        auto space = line.rfind(' ');
        scrape.series[line.substr(0, space)] = std::stod(line.substr(space + 1));
        scrape.families_with_samples.insert(line.substr(0, line.find_first_of("{ ")));
    }
    return scrape;
}

