// Reading ahead keeps the order, stays within its budget (the item the
// caller holds counts), hands a failure over at its place, and can be left
// before the end.
#include "sources/local/read_ahead.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kbpush::sources {
namespace {

TEST(ReadAheadTest, KeepsOrderAndNeverHoldsMoreThanItsBudgetAllows) {
  // Item i weighs sizes[i]; the budget of 10 lets small items run ahead and
  // keeps a heavy one from being made while another heavy one is held.
  const std::vector<std::size_t> sizes = {1, 1, 30, 2, 40, 1, 1, 1, 25, 0, 3};
  std::atomic<std::size_t> taken{0};
  std::vector<std::size_t> heldWhenMade(sizes.size());
  ReadAhead<std::string> ahead(
      sizes.size(), 10,
      [&](std::size_t i) {
        // Counted from the takes begun, a take may not have let its last
        // item go yet: this is at most what is held, never more.
        std::size_t held = 0;
        for (std::size_t k = taken == 0 ? 0 : taken - 1; k < i; ++k) {
          held += sizes[k];
        }
        heldWhenMade[i] = held;
        return std::string(sizes[i], 'x');
      },
      [](const std::string& item) { return item.size(); });
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    ++taken;
    EXPECT_EQ(ahead.take(), std::string(sizes[i], 'x'));
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_LT(heldWhenMade[i], 10u) << "item " << i << " was made while too much was held";
  }
}

TEST(ReadAheadTest, AFailureComesAtItsPlaceAndEndsTheReading) {
  std::atomic<int> made{0};
  ReadAhead<int> ahead(
      5, 100,
      [&](std::size_t i) {
        ++made;
        if (i == 2) {
          throw std::runtime_error("unreadable");
        }
        return static_cast<int>(i);
      },
      [](const int&) { return std::size_t{1}; });
  EXPECT_EQ(ahead.take(), 0);
  EXPECT_EQ(ahead.take(), 1);
  EXPECT_THROW(ahead.take(), std::runtime_error);
  EXPECT_EQ(made, 3);
}

TEST(ReadAheadTest, CanBeLeftWithItemsUntaken) {
  // Nothing is taken: the thread fills its budget and waits, and the end of
  // the reader must stop it rather than wait for all the items.
  ReadAhead<std::string> ahead(
      1000000, 4, [](std::size_t) { return std::string("ab"); },
      [](const std::string& item) { return item.size(); });
}

}  // namespace
}  // namespace kbpush::sources
