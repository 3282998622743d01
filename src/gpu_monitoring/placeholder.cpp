// Replaced by the module's native core.
namespace taskgauge {}
