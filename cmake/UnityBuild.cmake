# Unity builds: a target's sources are compiled a batch at a time, each batch
# one translation unit, so the standard, Asio and fmt headers are parsed and
# their templates instantiated once per batch instead of once per file. On a
# machine with few cores that is most of the build.
#
# Files in a batch share one scope, so a file's own names (anonymous
# namespaces, file-level `using`) must not collide with another's. Each
# file's logging threshold is a macro (platform/Log.h), undefined after the
# file so that the next one names its own.
#
# QV_UNITY_BUILD=OFF compiles file by file (for tools that want one unit per
# source); QV_UNITY_BATCH sets the batch size, and 0 puts all of a target's
# sources in one unit, which shows every collision at once, whichever files
# later batches happen to pair.
option(QV_UNITY_BUILD "Compile sources in batches (unity build)" ON)
# 16 files a batch: on 2 cores, 8 left more to compile and 32 too few units
# to keep both cores busy.
set(QV_UNITY_BATCH 16 CACHE STRING "Source files per unity translation unit")

# qv_unity_build(target...): compiles each target's sources in batches.
function(qv_unity_build)
  if(NOT QV_UNITY_BUILD)
    return()
  endif()
  foreach(target ${ARGN})
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${QV_UNITY_BATCH}
                          UNITY_BUILD_CODE_AFTER_INCLUDE "#undef QV_LOG_LEVEL")
  endforeach()
endfunction()

# qv_unity_exclude(source...): compiles these sources on their own.
function(qv_unity_exclude)
  set_source_files_properties(${ARGN} DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTIES
                              SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
