// The data visualiser's two renderers, attached to DataVisualizerTool by the
// module body after the class is made.
#pragma once

#include "runtime/runtime.hpp"

namespace vesk_agents::examples::tools::data_visualization_tool {

// _create_chart_image (a PNG, or the text chart without Pillow) and
// _create_text_chart.
void add_chart_rendering(py::handle cls);

}  // namespace vesk_agents::examples::tools::data_visualization_tool
