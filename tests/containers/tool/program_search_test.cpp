// The search of PATH that refuses a program before it is spawned: the same
// answer execvp would give, for each way a name can fail to be a program.
#include "containers/tool/program_search.hpp"

#include <gtest/gtest.h>

#include "tests/support/floors.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// PATH set for the life of the object, then put back.
class PathSetting {
public:
    explicit PathSetting(const std::optional<std::string>& value) {
        // The old value is copied before PATH changes, because setenv may invalidate the pointer
        // getenv returned.
        if (const char* old = std::getenv("PATH")) old_ = old;
        if (value)
            ::setenv("PATH", value->c_str(), 1);
        else
            ::unsetenv("PATH");
    }
    ~PathSetting() {
        if (old_)
            ::setenv("PATH", old_->c_str(), 1);
        else
            ::unsetenv("PATH");
    }

private:
    // Empty when PATH was unset at construction, so the destructor unsets it again instead of
    // leaving an empty value, which a search treats differently.
    std::optional<std::string> old_;
};

void write_file(const fs::path& path, mode_t mode) {
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // chmod sets the mode, which the umask does not alter.
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), mode);
}

}  // namespace

TEST(program_search, answers_as_execvp_would) {
    const fs::path dir = fs::temp_directory_path() / ("nimbrel-program-search-" + std::to_string(::getpid()));
    fs::create_directories(dir / "empty");
    fs::create_directories(dir / "plain");
    fs::create_directories(dir / "runnable");
    fs::create_directories(dir / "directory" / "tool");
    write_file(dir / "plain" / "tool", 0644);
    write_file(dir / "runnable" / "tool", 0755);
    const std::string empty = (dir / "empty").string(), plain = (dir / "plain").string(),
                      runnable = (dir / "runnable").string(), directory = (dir / "directory").string();
    struct Case {
        std::string what;
        std::optional<std::string> path;
        std::string program;
        // The errno value expected, or 0 when the search finds no reason to refuse. A name with a
        // slash gives 0 even if no such file exists.
        int error;
    };
    // A match that cannot be executed does not end the search: plain then runnable gives 0, while
    // empty then plain gives EACCES rather than ENOENT.
    const Case cases[] = {
        {"in a later directory", empty + ":" + runnable, "tool", 0},
        {"nowhere", empty, "tool", ENOENT},
        {"a missing directory on the way", dir.string() + "/gone:" + runnable, "tool", 0},
        {"only without execute permission", empty + ":" + plain, "tool", EACCES},
        {"a plain file before the program", plain + ":" + runnable, "tool", 0},
        {"only a directory of that name", directory, "tool", EACCES},
        {"an empty entry is the current directory", ":" + empty, "nimbrel-no-such-program", ENOENT},
        {"PATH unset: the C library's /bin:/usr/bin", std::nullopt, "sh", 0},
        {"a name with a slash is not searched", empty, "./no/such/tool", 0},
        {"an empty name", runnable, "", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Scoped to one iteration, so the real PATH is back before the next case saves it.
        PathSetting setting(c.path);
        EXPECT_EQ(program_search_error(c.program), c.error);
    }
    fs::remove_all(dir);
}
