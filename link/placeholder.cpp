// The inter-app link library grows here.
namespace vell::link {}
