#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qor/Types.h"

// Helpers shared by the point-cloud filters: parameter texts, the valid-point count and the fixed
// worker groups.
namespace qor::filters {

// Parameter texts of one filter by parameter name, exactly as the settings hold them.
using FilterParameters = std::map<std::string, std::string>;

// The text of a parameter, or null when the map has no entry of that name.
const std::string* FindParameter(const FilterParameters& params, const std::string& name);

// Read the leading number of a text: leading blanks are skipped and trailing characters ignored.
// A text without a number throws "<owner>: Invalid parameter!", a number beyond the type
// "<owner>: Parameter out of range!" (qor::ExceptionImpl, code 3).
int ParseInt(const std::string& text, const std::string& owner);
double ParseDouble(const std::string& text, const std::string& owner);

// Points with a positive depth: the rule by which the triangulation counts a cloud's valid points,
// used to recount a cloud after a filter removed or restored points. `threads` is the OpenMP team
// size (0: the calling thread's).
long long CountValidPoints(const std::vector<Point3d>& points, int threads = 0);

// Runs work(0) .. work(count - 1), each on a thread of its own, and returns once all have ended.
// When a thread cannot be started, or a worker throws, the threads already running are joined first
// and the first error is then rethrown.
void RunOnWorkerThreads(int count, const std::function<void(int)>& work);

} // namespace qor::filters
