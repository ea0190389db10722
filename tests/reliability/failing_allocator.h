// Allocation failures on demand, for the tests in this folder: the test
// program replaces malloc, calloc, realloc, free and strdup with versions that
// count allocations and fail the ones a test asks for.  Single-threaded use.
#ifndef TAVRIN_TESTS_FAILING_ALLOCATOR_H
#define TAVRIN_TESTS_FAILING_ALLOCATOR_H

#include <cstddef>

namespace failing_allocator {

// Counts allocations (malloc, calloc, realloc) from now on; resets the count.
void start_counting();
// Stops counting and returns how many allocations there were.
std::size_t stop_counting();
// Makes the nth counted allocation from now on fail (1 is the next one).
void fail_nth(std::size_t n);
// Makes strdup fail while it is called from libtavrin, nowhere else.
void fail_library_strdup(bool on);

} // namespace failing_allocator

#endif
