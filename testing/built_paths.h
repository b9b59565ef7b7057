#pragma once

// Paths of this build tree's own programs and folders, for the tests that
// start or read them. A target defines the ones it uses with
// halcyte_built_paths (cmake/HalcyteTargets.cmake), so none of its compile
// lines carries a folder of the checkout; naming one it does not define fails
// to link.
namespace halcyte::built {

extern const char kHalcyteExecutable[];        // the halcyte command
extern const char kGuestSimPath[];             // the simulated guest
extern const char kFakeRendererPath[];         // the stand-in GPU renderer
extern const char kGpuRendererPath[];          // the real GPU renderer
extern const char kFakePasswordHelperPath[];   // the stand-in password helper
extern const char kSilentSecretServicePath[];  // a Secret Service that never answers
extern const char kLateSecretServicePath[];    // a Secret Service that answers when told
extern const char kWebcamTestModels[];         // the webcam tests' tiny face-swap models
extern const char kCMakeCommand[];             // the CMake that configured the tree
extern const char kSourceDir[];                // the checkout's root
extern const char kBinaryDir[];                // the build tree's root
extern const char kGLTestPreload[];            // Mesa's software driver under the sanitizers, else ""

}  // namespace halcyte::built
