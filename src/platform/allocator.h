#pragma once
// The process's allocator policy, set once at start.

namespace kestrune::platform {

// Picture, download and result buffers of a few MiB are allocated and freed
// for every task of a batch. glibc would map each one afresh, fault it in and
// unmap it again, and give every thread a heap of its own that keeps what that
// thread freed. Two heaps, with such buffers kept and reused inside them,
// cost less CPU than the work on the buffers, and the memory stays at what
// the work in flight needs (the decoded-pixel budget bounds it). Safe to call
// more than once.
void configure_allocator();

}  // namespace kestrune::platform
