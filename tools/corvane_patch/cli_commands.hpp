#pragma once
// What each subcommand of corvane-patch does (make3ds, makesteam, inspect, apply), given the
// words that the command line's parser (cli_options) read.

#include <map>
#include <string>
#include <vector>

namespace tools {

// A command line that cannot be run as given: exit status 2.
struct usage_error {
    std::string text;
};

// What a command was given, as the parser read it: each option's value by its name ("--game"),
// the positional arguments in order.
struct arguments {
    std::map<std::string, std::string> options;
    std::vector<std::string> positionals;
    bool quiet = false;

    bool has(const std::string& name) const { return options.count(name) != 0; }
    std::string get(const std::string& name) const
    {
        const auto it = options.find(name);
        return it == options.end() ? std::string() : it->second;
    }
};

// The commands. Each gives its exit status (0 success, 1 the work failed), throws usage_error
// for a command line it cannot take and std::exception when the work fails.
int run_make3ds(const arguments& args);
int run_makesteam(const arguments& args);
int run_inspect(const arguments& args);
int run_apply(const arguments& args);

}  // namespace tools
