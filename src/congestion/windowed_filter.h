#pragma once
// Windowed best-of filter (Kathleen Nichols' algorithm): keeps the best,
// second-best and third-best samples of the last windowLength rounds so that
// the best can expire without rescanning history. Used as a maximum filter
// for bandwidth and for ack-aggregation events.

#include <array>
#include <cstdint>

namespace ovry::congestion {

// Key extracts the compared value from a sample; a sample whose key is zero
// counts as "no estimate". Larger keys are better.
template <class T, class Key, class TimeT = std::uint64_t>
class WindowedFilter {
 public:
  WindowedFilter(TimeT windowLength, T zeroValue, Key key = Key{})
      : windowLength(windowLength), zeroValue(zeroValue), key(key) {
    Reset(zeroValue, TimeT{});
  }

  void Update(T newSample, TimeT newTime) {
    if (key(estimates[0].sample) == key(zeroValue) || key(newSample) >= key(estimates[0].sample) ||
        newTime - estimates[2].time > windowLength) {
      Reset(newSample, newTime);
      return;
    }
    if (key(newSample) >= key(estimates[1].sample)) {
      estimates[1] = {newSample, newTime};
      estimates[2] = estimates[1];
    } else if (key(newSample) >= key(estimates[2].sample)) {
      estimates[2] = {newSample, newTime};
    }
    // The best has aged out: promote, and promote again if the second was
    // just as old.
    if (newTime - estimates[0].time > windowLength) {
      estimates[0] = estimates[1];
      estimates[1] = estimates[2];
      estimates[2] = {newSample, newTime};
      if (newTime - estimates[0].time > windowLength) {
        estimates[0] = estimates[1];
        estimates[1] = estimates[2];
      }
      return;
    }
    // Keep the runners-up fresh so that they represent later parts of the
    // window than the best does.
    if (key(estimates[1].sample) == key(estimates[0].sample) && newTime - estimates[1].time > windowLength / 4) {
      estimates[1] = {newSample, newTime};
      estimates[2] = estimates[1];
      return;
    }
    if (key(estimates[2].sample) == key(estimates[1].sample) && newTime - estimates[2].time > windowLength / 2) {
      estimates[2] = {newSample, newTime};
    }
  }

  void Reset(T newSample, TimeT newTime) {
    estimates[0] = estimates[1] = estimates[2] = {newSample, newTime};
  }

  T GetBest() const { return estimates[0].sample; }
  T GetSecondBest() const { return estimates[1].sample; }
  T GetThirdBest() const { return estimates[2].sample; }

 private:
  struct Sample {
    T sample;
    TimeT time;
  };

  TimeT windowLength;
  T zeroValue;
  Key key;
  std::array<Sample, 3> estimates{};
};

struct IdentityKey {
  template <class T>
  constexpr T operator()(const T& v) const {
    return v;
  }
};

}  // namespace ovry::congestion
