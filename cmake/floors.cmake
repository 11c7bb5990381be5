# The floors of src/, lowest first ("floor|below,below"): each folder is one library that links
# only the floors named after it (and, through them, those below). The
# include check (cmake/check_floors.cmake) reads the same table.
set(QV_FLOORS
  "base|"
  "records|base"
  "store|records"
  "app_context|base"
  "shell|base"
  "zoom|base"
  "context|store,shell,zoom"
  "api|context"
  "upload|api"
  "local|upload"
  "watcher|local"
  "lessons|api"
  "updates|api,app_context"
  "ui|watcher,lessons,updates,app_context"
  "app|ui"
  "qt|app")
