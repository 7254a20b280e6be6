#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Whether the web view should draw with the GPU. On a machine without one, WebKit's GPU path runs
// on Mesa's software renderer: compiling its shaders costs a second of start-up and the web process
// holds twice the memory, for nothing that plain CPU drawing does not show as well.
namespace keldane::platform {

enum class HardwareAcceleration { WebViewDefault, Never, Always };

// The application's one environment variable: "never" or "always" forces the choice either way.
inline constexpr const char* kHardwareAccelerationVariable = "KELDANE_HARDWARE_ACCELERATION";

struct GraphicsFacts {
  // The kernel driver of each GPU render node (/dev/dri/renderD*); "" where sysfs does not say.
  std::vector<std::string> render_node_drivers;
  // Mesa is told to draw in software (LIBGL_ALWAYS_SOFTWARE, or GALLIUM_DRIVER naming a
  // software driver).
  bool software_rendering_forced = false;
  // The value of kHardwareAccelerationVariable, as set.
  std::string forced;
};

// Where the probe looks; tests point these at a fixture.
struct GraphicsPaths {
  std::filesystem::path devices = "/dev/dri";
  std::filesystem::path drm_classes = "/sys/class/drm";
};

// Reads the render nodes and the environment afresh; touches no GPU library.
GraphicsFacts read_graphics_facts(const GraphicsPaths& paths = {});

// Never without a render node or with a software renderer; WebKit's own default otherwise. A
// forced "never" or "always" (any case) wins; any other value is ignored.
HardwareAcceleration choose_hardware_acceleration(const GraphicsFacts& facts);

}  // namespace keldane::platform
