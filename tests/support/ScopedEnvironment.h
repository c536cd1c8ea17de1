#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace qortest {

// Environment variables set for the life of the object; each gets its previous value (or its
// absence) back afterwards.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment()
    {
        for (const auto& [name, value] : previous_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void Set(const std::string& name, const std::string& value)
    {
        if (previous_.count(name) == 0) {
            const char* before = std::getenv(name.c_str());
            previous_[name] = before ? std::optional<std::string>(before) : std::nullopt;
        }
        ::setenv(name.c_str(), value.c_str(), 1);
    }

private:
    std::map<std::string, std::optional<std::string>> previous_;
};

} // namespace qortest
