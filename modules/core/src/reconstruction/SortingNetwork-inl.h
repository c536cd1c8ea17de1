// Included once per instruction set (Highway's per-target include guard), after hwy/highway.h, so
// that the networks are compiled for the vectors they run on.
#if defined(QOR_RECONSTRUCTION_SORTING_NETWORK_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QOR_RECONSTRUCTION_SORTING_NETWORK_INL_H_
#undef QOR_RECONSTRUCTION_SORTING_NETWORK_INL_H_
#else
#define QOR_RECONSTRUCTION_SORTING_NETWORK_INL_H_
#endif

#include <array>
#include <cstddef>
#include <utility>

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
// Fixed min/max networks for small medians. They work on any value type through an exchange
// (Exchange::Apply(a, b) leaves min(a, b) in a and max(a, b) in b), so the same network runs on
// vectors of depths and, in the tests, on bit-sliced 0-1 inputs. Outputs a caller never reads are
// dropped by the compiler, which turns a sorting network into a selection network.
namespace qor::filters::HWY_NAMESPACE::network {

struct Pair {
    int low;
    int high;
};

// Batcher's odd-even merge sort for the next power of two above n, keeping the exchanges inside the
// first n wires: the wires beyond n may be thought of as holding +infinity, which no exchange moves.
template <class Visit> constexpr void ForEachBatcherPair(int n, Visit visit)
{
    int size = 1;
    while (size < n)
        size *= 2;
    for (int p = 1; p < size; p *= 2)
        for (int k = p; k >= 1; k /= 2)
            for (int j = k % p; j + k < size; j += 2 * k)
                for (int i = 0; i < k && i + j + k < size; ++i)
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p) && i + j + k < n)
                        visit(i + j, i + j + k);
}

constexpr int BatcherPairCount(int n)
{
    int count = 0;
    ForEachBatcherPair(n, [&count](int, int) { ++count; });
    return count;
}

template <int N> struct Batcher {
    static constexpr std::array<Pair, BatcherPairCount(N)> Make()
    {
        std::array<Pair, BatcherPairCount(N)> pairs{};
        int index = 0;
        ForEachBatcherPair(N, [&pairs, &index](int low, int high) {
            pairs[index].low = low;
            pairs[index].high = high;
            ++index;
        });
        return pairs;
    }
    static constexpr std::array<Pair, BatcherPairCount(N)> pairs = Make();
};

template <int N, class Exchange, class V, std::size_t... I> HWY_INLINE void SortWith(V* v, std::index_sequence<I...>)
{
    (Exchange::Apply(v[Batcher<N>::pairs[I].low], v[Batcher<N>::pairs[I].high]), ...);
}

// Sorts v[0] .. v[N - 1] in ascending order, unrolled at compile time.
template <int N, class Exchange, class V> HWY_INLINE void Sort(V* v)
{
    SortWith<N, Exchange>(v, std::make_index_sequence<BatcherPairCount(N)>());
}

// Median of a 5 x 5 window given as its five columns, each sorted ascending (column[j][i], i the
// rank). Sorting the ranks across the columns keeps the columns sorted; in the resulting matrix an
// entry (i, j) has at least (i + 1)(j + 1) - 1 entries below it and (5 - i)(5 - j) - 1 above it, which
// leaves 13 entries that may be the median, 6 of the others below it and 6 above: the median is the
// middle one of those 13.
template <class Exchange, class V> HWY_INLINE V MedianOfSortedColumns(const V (&column)[5][5])
{
    V rank[5][5];
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 5; ++j)
            rank[i][j] = column[j][i];
        Sort<5, Exchange>(rank[i]);
    }
    V candidate[13] = {rank[0][3], rank[0][4], rank[1][2], rank[1][3], rank[1][4], rank[2][1], rank[2][2],
                       rank[2][3], rank[3][0], rank[3][1], rank[3][2], rank[4][0], rank[4][1]};
    Sort<13, Exchange>(candidate);
    return candidate[6];
}

} // namespace qor::filters::HWY_NAMESPACE::network
HWY_AFTER_NAMESPACE();

#endif
