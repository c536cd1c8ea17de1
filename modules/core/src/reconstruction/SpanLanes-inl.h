// The loop of the vectorised stages over a span of pixels: whole vectors first, then the pixels
// left over one lane at a time, so every kernel is written once for both.
// Included once per instruction set inside the Highway target loop of the including file.
#if defined(QOR_SPAN_LANES_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QOR_SPAN_LANES_INL_H_
#undef QOR_SPAN_LANES_INL_H_
#else
#define QOR_SPAN_LANES_INL_H_
#endif

#include <cstddef>

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace qor {
namespace HWY_NAMESPACE {

// Calls lanes(d, i) for each whole vector of d in [first, end) and lanes(one, i) for each pixel
// after them, one being a one-lane descriptor of the same lane type.
template <class D, class Lanes>
HWY_INLINE void ForEachLaneGroup(D d, std::size_t first, std::size_t end, const Lanes& lanes)
{
    namespace hn = hwy::HWY_NAMESPACE;
    std::size_t i = first;
    for (; i + hn::Lanes(d) <= end; i += hn::Lanes(d))
        lanes(d, i);
    for (; i < end; ++i)
        lanes(hn::CappedTag<hn::TFromD<D>, 1>(), i);
}

} // namespace HWY_NAMESPACE
} // namespace qor
HWY_AFTER_NAMESPACE();

#endif
