/*
 * Makes and drives a window's GL context through SDL. createFor builds it on the GUI thread,
 * unbinds it and hands it over; the other methods are thin calls on the stored window and context
 * handles, which are void* so that the header needs no SDL types.
 */
#include <SDL.h>

#include "platform/gui/GlContext.h"
#include "platform/gui/Window.h"

namespace quendix::platform::gui {
namespace {

SDL_Window* sdl(void* window) { return static_cast<SDL_Window*>(window); }

}  // namespace

std::unique_ptr<GlContext> GlContext::createFor(Window& window, std::string* error) {
  auto fail = [error](const std::string& reason) -> std::unique_ptr<GlContext> {
    if (error != nullptr) *error = reason;
    return nullptr;
  };
  if (window.native_ == nullptr || !window.opengl_) return fail("not an OpenGL window");
  // The version and profile attributes are global SDL state that SDL_GL_CreateContext reads, so
  // they must be set before that call.
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
  SDL_GLContext context = SDL_GL_CreateContext(sdl(window.native_));
  if (context == nullptr) return fail(std::string("GL context: ") + SDL_GetError());
  // Created current on the GUI thread; the render thread takes it from here.
  SDL_GL_MakeCurrent(sdl(window.native_), nullptr);
  // The constructor is private, so std::make_unique could not reach it. The occlusion flag is
  // handed over as a shared_ptr, so it stays valid for as long as the context holds it.
  return std::unique_ptr<GlContext>(new GlContext(window.native_, context, window.occluded_));
}

GlContext::GlContext(void* window, void* context, std::shared_ptr<std::atomic<bool>> occluded)
    : window_(window), context_(context), occluded_(std::move(occluded)) {}

GlContext::~GlContext() { SDL_GL_DeleteContext(static_cast<SDL_GLContext>(context_)); }

bool GlContext::makeCurrent() {
  // SDL returns 0 for success here and in SDL_GL_SetSwapInterval.
  return SDL_GL_MakeCurrent(sdl(window_), static_cast<SDL_GLContext>(context_)) == 0;
}

void GlContext::release() { SDL_GL_MakeCurrent(sdl(window_), nullptr); }

void GlContext::swap() { SDL_GL_SwapWindow(sdl(window_)); }

bool GlContext::setSwapInterval(int interval) { return SDL_GL_SetSwapInterval(interval) == 0; }

}  // namespace quendix::platform::gui
