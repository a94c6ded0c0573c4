# Links run in a pool of their own, sized by memory rather than by cores. Linking one sanitized
# test program takes about 2 GiB, and with a warm compiler cache nearly every step of a build is a
# link: as many links at once as an 8-core machine has cores have run a 24 GiB machine out of
# memory. BRINDLEX_LINK_JOBS sets the pool's size by hand.
set(BRINDLEX_LINK_JOB_MEMORY_MIB 4096 CACHE STRING "Memory set aside for each link running at once")
if(NOT BRINDLEX_LINK_JOBS)
  cmake_host_system_information(RESULT memory_mib QUERY TOTAL_PHYSICAL_MEMORY)
  # A container's own limit, where it has one below the machine's.
  if(EXISTS /sys/fs/cgroup/memory.max)
    file(STRINGS /sys/fs/cgroup/memory.max cgroup_limit LIMIT_COUNT 1)
    if(cgroup_limit MATCHES "^[0-9]+$")
      math(EXPR cgroup_limit_mib "${cgroup_limit} / 1048576")
      if(cgroup_limit_mib LESS memory_mib)
        set(memory_mib ${cgroup_limit_mib})
      endif()
    endif()
  endif()
  math(EXPR link_jobs "${memory_mib} / ${BRINDLEX_LINK_JOB_MEMORY_MIB}")
  if(link_jobs LESS 1)
    set(link_jobs 1)
  endif()
  set(BRINDLEX_LINK_JOBS ${link_jobs})
endif()
message(STATUS "Links at once: ${BRINDLEX_LINK_JOBS}")
set_property(GLOBAL APPEND PROPERTY JOB_POOLS brindlex_link=${BRINDLEX_LINK_JOBS})
set(CMAKE_JOB_POOL_LINK brindlex_link)
