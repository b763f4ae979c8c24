tavrel_benchmark(bench_model SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_model.cpp LIBS tavrel_model)

# Optional side-by-side run against a general rigid-body library. Needs the PyPI packages
# pin and cmeel-eigen in some venv; point this at its site-packages/cmeel.prefix.
set(TAVREL_PINOCCHIO_PREFIX "" CACHE PATH "cmeel prefix holding Pinocchio's headers and libraries")
if(TAVREL_PINOCCHIO_PREFIX)
  tavrel_benchmark(bench_model_vs_pinocchio SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_model_vs_pinocchio.cpp
                   LIBS tavrel_model ${TAVREL_PINOCCHIO_PREFIX}/lib/libpinocchio_default.so)
  target_include_directories(bench_model_vs_pinocchio SYSTEM PRIVATE
                             ${TAVREL_PINOCCHIO_PREFIX}/include ${TAVREL_PINOCCHIO_PREFIX}/include/eigen3)
  target_compile_definitions(bench_model_vs_pinocchio PRIVATE
                             BOOST_MPL_LIMIT_LIST_SIZE=30 BOOST_MPL_LIMIT_VECTOR_SIZE=30
                             BOOST_MPL_CFG_NO_PREPROCESSED_HEADERS BOOST_FUSION_INVOKE_MAX_ARITY=12
                             PINOCCHIO_ENABLE_TEMPLATE_INSTANTIATION NDEBUG)
  set_target_properties(bench_model_vs_pinocchio PROPERTIES BUILD_RPATH ${TAVREL_PINOCCHIO_PREFIX}/lib)
endif()
