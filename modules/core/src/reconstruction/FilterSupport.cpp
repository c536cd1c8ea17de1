/*
 * Supports filters with parameter parsing, point counting and a one-thread-per-index runner. Both
 * parsers pass a standard conversion to one template, which turns its exceptions into
 * ExceptionImpl with the owner's name in front. The functions share no state.
 */
#include "reconstruction/FilterSupport.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include <omp.h>

#include "core/ExceptionImpl.h"
#include "reconstruction/ScopedWorker.h"

namespace qor::filters {

namespace {

template <typename Number, typename Convert>
Number ParseNumber(const std::string& text, const std::string& owner, Convert convert)
{
    try {
        return convert(text);
    } catch (const std::invalid_argument&) {
        throw ExceptionImpl(owner + ": Invalid parameter!");
    } catch (const std::out_of_range&) {
        throw ExceptionImpl(owner + ": Parameter out of range!");
    }
}

} // namespace

// The pointer refers to the string inside the map, so it must not outlive that entry.
const std::string* FindParameter(const FilterParameters& params, const std::string& name)
{
    const auto entry = params.find(name);
    return entry == params.end() ? nullptr : &entry->second;
}

int ParseInt(const std::string& text, const std::string& owner)
{
    return ParseNumber<int>(text, owner, [](const std::string& t) { return std::stoi(t); });
}

double ParseDouble(const std::string& text, const std::string& owner)
{
    return ParseNumber<double>(text, owner, [](const std::string& t) { return std::stod(t); });
}

long long CountValidPoints(const std::vector<Point3d>& points, int threads)
{
    // The reduction gives each thread its own count and adds them at the end, so increments do not
    // race. A NaN depth fails the comparison and is not counted.
    long long count = 0;
    const long long size = static_cast<long long>(points.size());
#pragma omp parallel for schedule(static) reduction(+ : count) num_threads(threads > 0 ? threads : omp_get_max_threads())
    for (long long i = 0; i < size; ++i)
        count += points[i].z > 0.0f ? 1 : 0;
    return count;
}

void RunOnWorkerThreads(int count, const std::function<void(int)>& work)
{
    // A worker that cannot be started throws out of the loop; the workers already running are then
    // joined by their destructors.
    std::vector<std::unique_ptr<ScopedWorker>> workers;
    // Without the clamp a negative count would become a huge size_t; the loop below then starts
    // nothing.
    workers.reserve(static_cast<std::size_t>(std::max(count, 0)));
    // The index is captured by value because it changes while earlier workers run.
    for (int index = 0; index < count; ++index)
        workers.push_back(std::make_unique<ScopedWorker>([&work, index] { work(index); }));
    std::exception_ptr firstError;
    // Catching per worker lets the remaining ones be joined too; the error kept is the first by
    // index, not by time.
    for (auto& worker : workers) {
        try {
            worker->Join();
        } catch (...) {
            if (!firstError)
                firstError = std::current_exception();
        }
    }
    if (firstError)
        std::rethrow_exception(firstError);
}

} // namespace qor::filters
