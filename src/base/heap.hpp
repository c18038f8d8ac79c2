#pragma once

// How the process's heap is set up for a command-line run.
namespace trelvanic::heap {

// A run allocates a few large, short-lived blocks (file contents, the scanned tree)
// and many small ones, and on some virtual machines a page fault costs more than the
// work done in the page. So: blocks are served from the heap and kept there when
// freed, for the next phase to reuse, rather than mapped and unmapped one by one; and
// the heap asks for transparent huge pages (where the system grants them on request),
// so that it is faulted in two megabytes at a time rather than four kilobytes.
// For short-lived commands only: a long-lived process (the MCP server, --watch) would
// keep what it once used. Stops at the first setting the allocator or the kernel
// refuses; returns whether everything was applied.
bool prepare();

}  // namespace trelvanic::heap
