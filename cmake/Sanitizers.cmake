# Applies TAVIM_SANITIZE to every target configured after this file is included,
# so the library, the tests and GoogleTest itself are all instrumented alike.
if(TAVIM_SANITIZE)
  add_compile_options(-fsanitize=${TAVIM_SANITIZE} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${TAVIM_SANITIZE})
  if(TAVIM_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()
