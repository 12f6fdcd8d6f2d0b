/* Preloaded into a recorder under ThreadSanitizer (bench/torture builds it).
 * GLib's mutexes are futexes that ThreadSanitizer cannot see, and GStreamer's
 * object and stream locks are GLib mutexes, so every hand-off through one
 * (the data a probe is added with, say) would show as a race. Calls into GLib
 * from other libraries go through the PLT: this announces each lock and
 * unlock to ThreadSanitizer and hands on to GLib. It adds only orderings that
 * are there. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <glib.h>

void __tsan_acquire(void *addr) __attribute__((weak));
void __tsan_release(void *addr) __attribute__((weak));

#define REAL(name) static __typeof__(name) *real = NULL; if (!real) real = (__typeof__(name) *) dlsym(RTLD_NEXT, #name)

void g_mutex_lock(GMutex *m) { REAL(g_mutex_lock); real(m); if (__tsan_acquire) __tsan_acquire(m); }
void g_mutex_unlock(GMutex *m) { REAL(g_mutex_unlock); if (__tsan_release) __tsan_release(m); real(m); }
gboolean g_mutex_trylock(GMutex *m) { REAL(g_mutex_trylock); gboolean r = real(m); if (r) if (__tsan_acquire) __tsan_acquire(m); return r; }
void g_rec_mutex_lock(GRecMutex *m) { REAL(g_rec_mutex_lock); real(m); if (__tsan_acquire) __tsan_acquire(m); }
void g_rec_mutex_unlock(GRecMutex *m) { REAL(g_rec_mutex_unlock); if (__tsan_release) __tsan_release(m); real(m); }
gboolean g_rec_mutex_trylock(GRecMutex *m) { REAL(g_rec_mutex_trylock); gboolean r = real(m); if (r) if (__tsan_acquire) __tsan_acquire(m); return r; }
void g_rw_lock_writer_lock(GRWLock *l) { REAL(g_rw_lock_writer_lock); real(l); if (__tsan_acquire) __tsan_acquire(l); }
void g_rw_lock_writer_unlock(GRWLock *l) { REAL(g_rw_lock_writer_unlock); if (__tsan_release) __tsan_release(l); real(l); }
void g_rw_lock_reader_lock(GRWLock *l) { REAL(g_rw_lock_reader_lock); real(l); if (__tsan_acquire) __tsan_acquire(l); }
void g_rw_lock_reader_unlock(GRWLock *l) { REAL(g_rw_lock_reader_unlock); if (__tsan_release) __tsan_release(l); real(l); }
void g_cond_wait(GCond *c, GMutex *m) { REAL(g_cond_wait); if (__tsan_release) __tsan_release(m); real(c, m); if (__tsan_acquire) __tsan_acquire(m); }
gboolean g_cond_wait_until(GCond *c, GMutex *m, gint64 t) { REAL(g_cond_wait_until); if (__tsan_release) __tsan_release(m); gboolean r = real(c, m, t); if (__tsan_acquire) __tsan_acquire(m); return r; }
