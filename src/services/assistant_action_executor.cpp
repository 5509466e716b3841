#include "services/assistant_action_executor.h"

QCoro::Task<AssistantActionExecutionResult>
AssistantActionExecutor::executeOperation(AssistantActionHost &, AssistantProposedOperation operation,
                                          AppContainer &, AssistantHomeState)
{
    co_return AssistantActionExecutionResult {false,
                                              QStringLiteral("暂不支持这个操作：") + operation.type};
}
