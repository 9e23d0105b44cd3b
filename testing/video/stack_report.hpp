#pragma once

// A test that runs far past what any test here needs is most likely stuck: once it has run for
// TARVO_STACKS_AFTER seconds (150 unless set; 0 turns it off), every thread's stack goes to stderr, through
// gdb where it is installed, before the test runner's own limit kills the program without a word.

namespace tarvo::testing {

// Call in main() after InitGoogleTest.
void installStackReport();

}  // namespace tarvo::testing
