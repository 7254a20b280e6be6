// Preloaded into the program under measurement (the application or the bare window) by the
// start-up benchmark: reports when the web view's first load has finished, on the pipe whose
// descriptor STARTUP_BENCH_PROBE_FD names. Neither program knows about it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static int report_fd = -1;

__attribute__((constructor)) static void take_report_fd(void) {
  const char* fd = getenv("STARTUP_BENCH_PROBE_FD");
  if (fd != NULL) report_fd = atoi(fd);
  // WebKit's own processes run unprobed and unaware.
  unsetenv("STARTUP_BENCH_PROBE_FD");
  unsetenv("LD_PRELOAD");
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer unused) {
  (void)view;
  (void)unused;
  if (event != WEBKIT_LOAD_FINISHED || report_fd < 0) return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[64];
  const int length = snprintf(line, sizeof line, "load-finished %lld\n",
                              (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  (void)!write(report_fd, line, (size_t)length);
  close(report_fd);  // only the first load counts
  report_fd = -1;
}

static void watch(WebKitWebView* view) {
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
}

void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
  void (*real)(WebKitWebView*, const gchar*);
  *(void**)&real = dlsym(RTLD_NEXT, "webkit_web_view_load_uri");
  watch(view);
  real(view, uri);
}

void webkit_web_view_load_html(WebKitWebView* view, const gchar* content, const gchar* base_uri) {
  void (*real)(WebKitWebView*, const gchar*, const gchar*);
  *(void**)&real = dlsym(RTLD_NEXT, "webkit_web_view_load_html");
  watch(view);
  real(view, content, base_uri);
}
