// The application engine grows here, module by module.
namespace vell::engine {}
