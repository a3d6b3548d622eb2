// The application engine: storage, pages, databases, import and export, crypto and sync.
// It has no desktop code and runs and is tested without a display.
namespace vell::engine {}
