// Whether a command answers on the calling thread or as a task of the runtime.
#pragma once

namespace kelvo {

enum class CommandMode { sync, async };

}  // namespace kelvo
